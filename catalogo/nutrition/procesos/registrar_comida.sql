-- Sin tipo, lo decide la hora local de la comida: de 5 a 10 desayuno, de 11 a 15
-- comida, de 19 a 23 cena y cualquier otra hora snack.
INSERT INTO nutrition (tipo, descripcion, calorias, proteina, carbohidratos, grasas, agua,
                       estadoEmocional, hambreNivel, saciedadNivel, fecha)
SELECT COALESCE(:tipo,
         CASE
           WHEN hora BETWEEN 5 AND 10 THEN 'desayuno'
           WHEN hora BETWEEN 11 AND 15 THEN 'comida'
           WHEN hora BETWEEN 19 AND 23 THEN 'cena'
           ELSE 'snack'
         END),
       trim(:descripcion),
       COALESCE(:calorias, 0),
       COALESCE(:proteina, 0),
       COALESCE(:carbohidratos, 0),
       COALESCE(:grasas, 0),
       :agua,
       :estado_emocional,
       :hambre,
       :saciedad,
       momento
FROM (
  SELECT momento,
         CAST(strftime('%H', momento / 1000.0, 'unixepoch', 'localtime') AS INTEGER) AS hora
  FROM (SELECT COALESCE(:fecha_ms, CAST(strftime('%s', 'now') AS INTEGER) * 1000) AS momento)
)
RETURNING id, tipo, descripcion, calorias, proteina, carbohidratos, grasas, fecha AS fecha_ms;
