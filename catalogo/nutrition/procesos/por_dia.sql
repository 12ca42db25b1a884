-- Días locales de las últimas dias × 24 horas; el agua que falta cuenta 0.
SELECT strftime('%Y-%m-%d', fecha / 1000.0, 'unixepoch', 'localtime') AS dia,
       TOTAL(calorias) AS calorias,
       TOTAL(proteina) AS proteina,
       TOTAL(carbohidratos) AS carbohidratos,
       TOTAL(grasas) AS grasas,
       TOTAL(agua) AS agua,
       COUNT(*) AS comidas
FROM nutrition
WHERE fecha >= CAST(strftime('%s', 'now') AS INTEGER) * 1000 - COALESCE(:dias, 30) * 86400000
GROUP BY dia
ORDER BY dia DESC;
