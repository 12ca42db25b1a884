-- edad en años cumplidos: días desde el nacimiento entre 365.25, truncado.
SELECT id, nombre, telefono, correo, fecha_nacimiento,
       CAST((julianday(date('now', 'localtime')) - julianday(fecha_nacimiento)) / 365.25 AS INTEGER) AS edad,
       direccion, contacto_emergencia, telefono_emergencia, alergias, enfermedades,
       medicamentos, observaciones, etiquetas, alta, actualizado
FROM consultorio_pacientes
WHERE :buscar IS NULL
   OR nombre LIKE '%' || :buscar || '%'
   OR telefono LIKE '%' || :buscar || '%'
   OR correo LIKE '%' || :buscar || '%'
ORDER BY nombre, id
LIMIT 200;
